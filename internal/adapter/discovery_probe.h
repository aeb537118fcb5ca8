#pragma once
// Whether an agent is installed: its folder in the home directory, backed by a marker file in
// that folder or the agent's program on the search path or in HOME/.local/bin. The probes never
// fail: every problem makes the agent absent, with the reason in Detail.

#include <string>
#include <vector>

#include "internal/adapter/types.h"

namespace torvelin::adapter {

// HOME/agent_dir present as a folder: installed with the "cli" surface and that folder as its
// global root.
Discovery ProbeGlobalRoot(const std::string& home, const std::string& agent_dir);

// ProbeGlobalRoot, then absent unless one of the markers exists in the folder or one of the
// executables is found; the detail then lists what was sought.
Discovery ProbeGlobalRootWithInstallSignals(const std::string& home, const std::string& agent_dir,
                                            const std::vector<std::string>& markers,
                                            const std::vector<std::string>& executables);

// Whether one of names is an executable on $PATH, or a non-folder HOME/.local/bin/<name> (also
// with ".exe", ".cmd" or ".bat" appended).
bool ExecutableAvailableFrom(const std::string& home, const std::vector<std::string>& names);
// Whether path exists and is not a folder.
bool IsExecutableFile(const std::string& path);

}  // namespace torvelin::adapter
