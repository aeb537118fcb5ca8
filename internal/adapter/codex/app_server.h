#pragma once
// Telling the Codex app about a thread written as a rollout: `codex app-server` is started as a
// child process (own process group, CODEX_HOME set, standard error discarded) and spoken to in
// JSON lines over its standard streams: initialize, initialized, thread/resume and, with a
// title, thread/name/set. Best effort: the whole registration has one 5-second deadline, after
// which the child's group is killed, and its failures are never reported to the sync.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace torvelin::adapter::codex {

// The deadline of one whole registration, all candidates together.
inline constexpr base::Duration kAppServerDeadline = base::Duration(5'000'000'000);

// The registration hook: (ctx, executable, Codex home, thread id, cwd, title) → error.
using AppServerRegistrar = std::function<base::Error(
    const base::Context& ctx, const std::string& executable, const std::string& codex_home,
    const std::string& thread_id, const std::string& cwd, const std::string& title)>;
// An executable finder: home folder → executable paths in the order to try them.
using AppServerFinder = std::function<std::vector<std::string>(const std::string& home)>;

// A source of bytes (the child's output): fills up to n bytes and gives the count, 0 at the end.
using AppServerReader = std::function<base::Result<size_t>(char* buf, size_t n)>;
// A sink of bytes (the child's input): writes all of data or fails.
using AppServerWriter = std::function<base::Error(std::string_view data)>;

// JSON values read one after another from a reader, white space between them skipped.
class JsonValueStream {
 public:
  explicit JsonValueStream(AppServerReader reader) : reader_(std::move(reader)) {}
  // The next value's bytes. The end of the input before a value: "EOF"; inside one:
  // "unexpected EOF"; bytes that cannot start or continue a value: the syntax error.
  base::Result<std::string> Next();

 private:
  AppServerReader reader_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Reads values until the response with the given id (its raw JSON text equal to the decimal
// number) arrives, skipping server requests and notifications (a non-empty "method").
// "codex app-server <method> response: <cause>"; "codex app-server <method> failed (<code>):
// <msg>".
[[nodiscard]] base::Error AwaitCodexAppServerResponse(JsonValueStream& dec, int64_t id,
                                                      std::string_view method);

// The exchange over the child's two streams.
[[nodiscard]] base::Error ResumeCodexAppServerThread(const AppServerReader& out,
                                                     const AppServerWriter& in,
                                                     const std::string& thread_id,
                                                     const std::string& cwd,
                                                     const std::string& title);

// Starts `<executable> app-server`, runs the exchange and waits for the child; the child's
// process group is killed when ctx ends (its deadline).
[[nodiscard]] base::Error RegisterCodexAppServerThread(
    const base::Context& ctx, const std::string& executable, const std::string& codex_home,
    const std::string& thread_id, const std::string& cwd, const std::string& title);

// env without the entries named name (compared without regard to case), then name=value.
std::vector<std::string> EnvWithValue(const std::vector<std::string>& env, std::string_view name,
                                      std::string_view value);

}  // namespace torvelin::adapter::codex
