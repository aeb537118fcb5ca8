#pragma once
// The remote plug-in's one-shot status query: the verified launch of the configured executable
// with the single argument "--status", at most 35 s, its standard output and error read together
// (the plug-in's one bounded run, at most 64 KiB) as lines "key: value" of which paired (yes or
// true, in any case), device_id and account_id count, the last line of each key winning.

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/daemon/remote_stack.h"

namespace torvelin::remote::assembly {

inline constexpr base::Duration kPluginStatusTimeout = std::chrono::seconds(35);

// Errors: "no remote plugin to query", "plugin --status: <cause>", "plugin --status output has
// no paired field".
// env: the plug-in's environment ("NAME=value").
base::Result<daemon::PluginStatus> QueryPluginStatusChecked(const base::Context& ctx,
                                                            const std::string& executable,
                                                            const daemon::CommandPreparer& prepare,
                                                            const std::vector<std::string>& env);
// Any failure: not paired, empty identifiers.
daemon::PluginStatus QueryPluginStatus(const base::Context& ctx, const std::string& executable,
                                       const daemon::CommandPreparer& prepare,
                                       const std::vector<std::string>& env);
// The status of the lines of output; no paired line: the error above.
base::Result<daemon::PluginStatus> ParsePluginStatus(std::string_view output);

}  // namespace torvelin::remote::assembly
