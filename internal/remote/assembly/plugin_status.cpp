/*
 * Learns the pairing state of the remote plug-in by running it once and parsing what it prints.
 * The checked query prepares the launch, runs it under a time limit and passes the output to the
 * parser; the unchecked one wraps it and turns an error into a default status.
 */
#include "internal/remote/assembly/plugin_status.h"

#include "internal/daemon/remote_web.h"
#include "internal/plugin/oneshot/forms.h"

namespace torvelin::remote::assembly {

base::Result<daemon::PluginStatus> ParsePluginStatus(std::string_view output) {
  TV_ASSIGN_OR_RETURN(plugin::oneshot::PairingStatus st,
                      plugin::oneshot::ParsePairingStatus(output));
  return daemon::PluginStatus{st.Paired, std::move(st.DeviceID), std::move(st.AccountID)};
}

base::Result<daemon::PluginStatus> QueryPluginStatusChecked(const base::Context& ctx,
                                                            const std::string& executable,
                                                            const daemon::CommandPreparer& prepare,
                                                            const std::vector<std::string>& env) {
  if (executable.empty() || !prepare) {
    return std::unexpected(base::NewError("no remote plugin to query"));
  }
  // One deadline covers both preparation and run, so time spent preparing is taken from the same
  // 35 s. Each return below calls cancel first.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, base::RealClock(), kPluginStatusTimeout);
  auto prepared = prepare(run_ctx, executable, {"--status"});
  if (!prepared) {
    cancel();
    return std::unexpected(base::Errorf("plugin --status: {}", base::W(prepared.error())));
  }
  // A preparer can report success and still hand back a null pointer, which the lambda below would
  // dereference.
  if (*prepared == nullptr) {
    cancel();
    return std::unexpected(base::NewError("plugin --status: not a verified launch"));
  }
  // The lambda borrows prepared by reference, so the launch may be released only after this call
  // returns.
  daemon::RemotePluginRun run = daemon::RunRemoteCommandBounded(
      run_ctx, [&](const daemon::PluginStdio& io) { return (*prepared)->StartWith(io); }, "", env);
  prepared->reset();  // the launch's held descriptors go with it
  cancel();
  if (run.Err) return std::unexpected(base::Errorf("plugin --status: {}", base::W(run.Err)));
  return ParsePluginStatus(run.Output);
}

daemon::PluginStatus QueryPluginStatus(const base::Context& ctx, const std::string& executable,
                                       const daemon::CommandPreparer& prepare,
                                       const std::vector<std::string>& env) {
  auto st = QueryPluginStatusChecked(ctx, executable, prepare, env);
  return st ? *st : daemon::PluginStatus{};
}

}  // namespace torvelin::remote::assembly
