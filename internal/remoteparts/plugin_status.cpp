/*
 * Runs the plug-in with --status and turns its text output into a status. The checked query
 * prepares the launch under a deadline, collects the child's output through a pipe, waits for its
 * exit and only then parses the text. The unchecked query wraps it and drops the error.
 */
#include "internal/remoteparts/plugin_status.h"

#include <unistd.h>

#include <cctype>

#include "internal/base/text.h"
#include "internal/platform/process.h"
#include "internal/remoteparts/plugin_host_parts.h"

namespace torvelin::remoteparts {
namespace {

// More output than this is not read: a status is a few short lines.
constexpr size_t kMaxStatusOutput = 1 << 20;

// The cast matters: passing a negative char to isalnum is undefined.
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Result<daemon::PluginStatus> ParsePluginStatus(std::string_view output) {
  daemon::PluginStatus st;
  bool have_paired = false;
  size_t start = 0;
  // Output ending in a newline yields one last empty line, which is skipped; start then passes
  // size() and the loop ends.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = base::TrimSpace(output.substr(start, end - start));
    start = end + 1;
    size_t k = 0;
    while (k < line.size() && WordChar(line[k])) ++k;
    // A field is word characters, a colon, then whitespace: "paired: yes" gives k = 6, while "a:b"
    // is skipped. The length test keeps line[k + 1] in range.
    if (k == 0 || k + 1 >= line.size() || line[k] != ':' ||
        !std::isspace(static_cast<unsigned char>(line[k + 1]))) {
      continue;
    }
    const std::string_view key = line.substr(0, k);
    const std::string_view value = base::TrimSpace(line.substr(k + 1));
    if (value.empty()) continue;
    if (key == "paired") {
      // Any non-empty value counts as present, so "paired: no" parses successfully as false; a
      // repeated key overwrites the earlier one.
      have_paired = true;
      const std::string v = Lower(value);
      st.Paired = v == "yes" || v == "true";
    } else if (key == "device_id") {
      st.DeviceID = std::string(value);
    } else if (key == "account_id") {
      st.AccountID = std::string(value);
    }
  }
  if (!have_paired) {
    return std::unexpected(base::NewError("plugin --status output has no paired field"));
  }
  return st;
}

base::Result<daemon::PluginStatus> QueryPluginStatusChecked(const base::Context& ctx,
                                                            const std::string& executable,
                                                            const daemon::CommandPreparer& prepare,
                                                            const std::vector<std::string>& env) {
  if (executable.empty() || !prepare) {
    return std::unexpected(base::NewError("no remote plugin to query"));
  }
  auto [run_ctx, cancel] = base::WithTimeout(ctx, base::RealClock(), kPluginStatusTimeout);
  // Early returns leave only this lambda, so cancel() and the error prefix below apply to each of
  // its failures.
  auto run = [&]() -> base::Result<std::string> {
    TV_ASSIGN_OR_RETURN(std::shared_ptr<daemon::PreparedCommand> prepared,
                        prepare(run_ctx, executable, {"--status"}));
    auto* launch = dynamic_cast<PreparedLaunch*>(prepared.get());
    if (launch == nullptr || launch->Command().Cmd() == nullptr) {
      return std::unexpected(base::NewError("not a verified launch"));
    }
    TV_ASSIGN_OR_RETURN(platform::Pipe out, platform::MakePipe());
    plugin::secureexec::ProcessCommand* cmd = launch->Command().Cmd();
    cmd->Env = env;
    cmd->Stdout = out.write.get();
    // Both streams share one pipe, so the parser may meet diagnostic lines among the fields.
    cmd->Stderr = out.write.get();
    auto child = cmd->Start();
    // The parent's write end must be closed before reading, or read would never report end of
    // file.
    out.write.Reset();
    (void)launch->Command().Close();
    if (!child) return std::unexpected(child.error());
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out.read.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Output past the limit is still drained but dropped, so the child cannot block on a full
      // pipe.
      if (text.size() < kMaxStatusOutput) text.append(buf, static_cast<size_t>(n));
    }
    TV_ASSIGN_OR_RETURN(platform::ChildExit exit, child->Wait());
    // Checked before the exit status, so an expired deadline is reported as the context's error.
    if (run_ctx.Done()) return std::unexpected(run_ctx.Err());
    if (!exit.Success()) return std::unexpected(base::NewError(exit.Text()));
    return text;
  };
  auto output = run();
  cancel();
  if (!output) return std::unexpected(base::Errorf("plugin --status: {}", base::W(output.error())));
  return ParsePluginStatus(*output);
}

daemon::PluginStatus QueryPluginStatus(const base::Context& ctx, const std::string& executable,
                                       const daemon::CommandPreparer& prepare,
                                       const std::vector<std::string>& env) {
  auto st = QueryPluginStatusChecked(ctx, executable, prepare, env);
  // A failed query yields a default status; callers that need the reason use the checked form.
  return st ? *st : daemon::PluginStatus{};
}

}  // namespace torvelin::remoteparts
