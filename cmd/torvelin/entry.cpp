#include "cmd/torvelin/entry.h"

#include <cstdlib>
#include <istream>
#include <ostream>

#include "internal/base/paths.h"
#include "internal/privatefs/root.h"

namespace torvelin::cli {

namespace {

// Whether err or any error it wraps says it is silent.
bool IsSilent(const base::Error& err) {
  if (auto* s = dynamic_cast<const Silencer*>(err.Detail()); s != nullptr && s->Silent()) {
    return true;
  }
  for (const base::Error& c : err.Causes()) {
    if (IsSilent(c)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::unexpected(base::NewError("$HOME is not defined"));
  }
  return std::string(home);
}

base::Error EnsurePrivateTorvelinBase() {
  auto home = UserHomeDir();
  if (!home) return base::Errorf("resolve home directory: {}", base::W(home.error()));
  privatefs::DirPolicy policy;
  policy.Access = privatefs::kDirPrivate;
  policy.RepairOwned = true;
  policy.AllowExisting = true;
  std::string dir = base::filepath::Join({*home, ".torvelin"});
  if (!base::filepath::IsAbs(dir)) dir = base::filepath::Abs(dir).value_or(dir);
  if (base::Error err = privatefs::EnsureDir(dir, policy)) {
    return base::Errorf("secure Torvelin data directory: {}", base::W(err));
  }
  return {};
}

void WaitForEnter(std::istream& r, std::ostream& w) {
  w << "Press Enter to close\u2026" << std::flush;
  // Up to and including the first newline; the end of input or a failure ends the wait too.
  char buf[4096];
  while (r.good()) {
    r.getline(buf, sizeof buf);
    if (!r.fail()) break;  // a whole line was read
    if (r.eof() || r.bad()) break;
    r.clear();  // the line is longer than the buffer: keep reading it
  }
}

int Main(Command& root, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
         std::ostream& err) {
  base::Error e = root.Execute(args, in, out, err);
  out.flush();
  const Flag* wait_flag = root.LookupFlag("wait-before-exit");
  const bool wait = wait_flag != nullptr && wait_flag->Changed();
  if (e && !IsSilent(e)) err << "error: " << e.Message() << "\n" << std::flush;
  if (wait) WaitForEnter(in, err);
  if (!e) return 0;
  if (const ExitCoder* c = base::As<ExitCoder>(e)) return c->ExitCode();
  return 1;
}

}  // namespace torvelin::cli
