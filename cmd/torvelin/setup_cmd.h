#pragma once
// `setup`: the first command a user runs. Asks up to four yes/no questions (tray, web dashboard,
// install now, open the dashboard now), records the first two in the daemon's settings file and,
// when asked to install, brings the system up through the program's own commands run as child
// processes, then waits for the daemon to answer.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/torvelin/command.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::cli {

struct SetupFlags {
  std::string Tray;
  std::string Web;
  std::string Open;
  bool Yes = false;
  std::string Install;
  std::string Cloud;
  int64_t CloudInitialSequence = 0;
  int64_t CloudInitialRollbackFloor = 0;
  std::string CloudInitialInventorySha256;
  bool CloudAllowLegacyOverlap = false;
  std::string Dir;
};

// Runs one of the program's own commands (the arguments after the program) and waits for it.
class SetupRunner {
 public:
  virtual ~SetupRunner() = default;
  [[nodiscard]] virtual base::Error Run(const std::vector<std::string>& args) = 0;
};

// What setup reaches outside itself; tests replace every part.
struct SetupDeps {
  // Gives the runner for the install steps; null: the program's own executable.
  std::function<base::Result<std::unique_ptr<SetupRunner>>()> NewRunner;
  // One readiness probe: success when the daemon accepted a status request.
  std::function<base::Error()> Probe;
  // Asks the daemon for a login page file; gives its path.
  std::function<base::Result<std::string>()> IssueBootstrapFile;
  std::function<void(const std::string&, std::ostream&, std::ostream&)> OpenInBrowser;
  base::Clock* Clock = &base::RealClock();
  std::function<void(base::Duration)> Sleep;
  base::Duration ReadyLimit = std::chrono::minutes(3);
  base::Duration PollCeiling = std::chrono::milliseconds(100);
};

// "y", "1", "yes", "true" / "n", "0", "no", "false" after trimming and lowering; nullopt for
// anything else.
std::optional<bool> ParseYN(std::string_view s);

// The answer to one question: a preset, the default under accept_defaults, or a typed line.
base::Result<bool> AskYN(std::istream& in, std::ostream& out, std::ostream& err,
                         const std::string& question, bool def, bool accept_defaults,
                         const std::string& preset);

// Probes at once, then after each pause (the time left, at most ceiling) until a probe succeeds:
// "daemon did not become ready within <limit>: <last probe error>".
[[nodiscard]] base::Error WaitForSetupDaemon(base::Duration limit, base::Duration ceiling,
                                             const std::function<base::Error()>& probe,
                                             base::Clock& clock,
                                             const std::function<void(base::Duration)>& sleep);

void AddSetupCommand(Command& root, SetupFlags& flags, SetupDeps deps = {});

}  // namespace torvelin::cli
