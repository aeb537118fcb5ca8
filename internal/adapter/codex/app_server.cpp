/*
 * Registers an existing thread with a Codex app-server child process by speaking JSON over its
 * standard streams. BestEffortRegisterAppThread walks the candidate executables under one shared
 * deadline and calls the registration hook for each until one succeeds.
 * RegisterCodexAppServerThread starts the child, wraps its two pipes as a reader and a writer, and
 * hands them to ResumeCodexAppServerThread. That function sends one request at a time and waits
 * for its answer before the next. A single JsonValueStream serves the whole exchange, because
 * bytes read past one response may already belong to the next value.
 */
#include "internal/adapter/codex/app_server.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/process.h"

extern char** environ;

namespace torvelin::adapter::codex {

namespace {

struct CodexAppServerRPCError {
  int64_t Code = 0;
  std::string Message;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("code", &CodexAppServerRPCError::Code),
                      Field("message", &CodexAppServerRPCError::Message)};
  }
};

struct CodexAppServerResponse {
  // Kept as raw text so that the comparison is exact: for a wanted id of 1, neither "1" in quotes
  // nor 1.0 matches.
  base::RawJSON ID;
  std::string Method;
  // Presence alone marks a refusal, so an error object with code 0 still counts as one.
  std::optional<CodexAppServerRPCError> Error;
  static constexpr auto Fields() {
    using base::Field;
    using R = CodexAppServerResponse;
    return std::tuple{Field("id", &R::ID), Field("method", &R::Method), Field("error", &R::Error)};
  }
};

// One request or notification line: keys in byte order, compact, <>& escaped, a line feed.
template <class Params>
std::string Message(std::optional<int64_t> id, std::string_view method, Params&& params) {
  base::JsonWriter w;
  w.BeginObject();
  // Tests presence, not value: initialize uses id 0 and must still carry it, while a notification
  // passes nullopt and gets no id key.
  if (id) {
    w.Key("id");
    w.Int(*id);
  }
  w.Key("method");
  w.String(method);
  w.Key("params");
  w.BeginObject();
  params(w);
  w.EndObject();
  w.EndObject();
  return w.Take() + "\n";
}

constexpr size_t kReadChunk = 64 << 10;

}  // namespace

// ---- Stream of JSON values -----------------------------------------------------------------

base::Result<std::string> JsonValueStream::Next() {
  base::JsonReadOptions first_value;
  // Several values may sit in the buffer together, so bytes after the first complete one must not
  // count as an error.
  first_value.AllowTrailingData = true;
  for (;;) {
    while (pos_ < buf_.size() && base::json_internal::IsSpace(buf_[pos_])) ++pos_;
    if (pos_ < buf_.size()) {
      std::string_view tail = std::string_view(buf_).substr(pos_);
      auto value = base::json_internal::CheckForDecode(tail, first_value);
      // A number that reaches the end of what was read may go on in the next bytes.
      bool open_number = value && !eof_ &&
                         value->data() + value->size() == tail.data() + tail.size() &&
                         (tail[0] == '-' || base::json_internal::IsDigit(tail[0]));
      // With "12" at the end of the buffer and "3" still to come, returning now would yield 12 and
      // then 3 instead of 123. Such a number is held back until another byte or the end of input
      // settles it. Objects, arrays and strings carry their own closing character and need no such
      // wait.
      if (value && !open_number) {
        std::string out(*value);
        // Moves past the value only. From ` {"id":2} {` the skipped space gives 1 and the eight
        // bytes of the value give 9; the rest stays for the next call.
        pos_ += static_cast<size_t>(value->data() + value->size() - tail.data());
        return out;
      }
      if (!open_number) {
        // A syntax error caused merely by the data stopping early means more bytes are needed; any
        // other error is final and is returned at once. After the end of input no more can come,
        // so a cut value becomes an error too.
        bool cut = CutByEnd(tail, value.error().Message(), first_value);
        if (!cut) return std::unexpected(value.error());
        if (eof_) return std::unexpected(base::NewError("unexpected EOF"));
      }
    } else if (eof_) {
      return std::unexpected(base::NewError("EOF"));
    }
    // Drops the values already handed out before reading more, so the buffer holds just the
    // unfinished tail and does not grow with the whole session.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    auto n = reader_(buf_.data() + old, kReadChunk);
    // Trims the buffer back to the bytes really read, or to its old size on failure; otherwise the
    // unused part of the chunk would be parsed as input.
    buf_.resize(old + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof_ = true;
  }
}

// ---- Exchange ------------------------------------------------------------------------------

base::Error AwaitCodexAppServerResponse(JsonValueStream& dec, int64_t id, std::string_view method) {
  const std::string want = std::to_string(id);
  for (;;) {
    auto value = dec.Next();
    if (!value) {
      return base::Errorf("codex app-server {} response: {}", method, base::W(value.error()));
    }
    CodexAppServerResponse msg;
    if (base::Error err = base::DecodeJson(*value, &msg)) {
      return base::Errorf("codex app-server {} response: {}", method, base::W(err));
    }
    // This test comes before the id check because the server numbers its own requests, and one of
    // those could carry the same id as ours.
    if (!msg.Method.empty()) continue;  // a request or notification of the server
    if (msg.ID.Bytes != want) continue;
    if (msg.Error) {
      return base::Errorf("codex app-server {} failed ({}): {}", method, msg.Error->Code,
                          msg.Error->Message);
    }
    return {};
  }
}

base::Error ResumeCodexAppServerThread(const AppServerReader& out, const AppServerWriter& in,
                                       const std::string& thread_id, const std::string& cwd,
                                       const std::string& title) {
  JsonValueStream dec(out);
  std::string init = Message(0, "initialize", [](base::JsonWriter& w) {
    w.Key("clientInfo");
    w.BeginObject();
    w.Key("name");
    w.String("torvelin");
    w.Key("title");
    w.String("Torvelin");
    w.Key("version");
    w.String(kAdapterVersion);
    w.EndObject();
  });
  if (base::Error err = in(init)) {
    return base::Errorf("codex app-server initialize request: {}", base::W(err));
  }
  if (base::Error err = AwaitCodexAppServerResponse(dec, 0, "initialize")) return err;
  // Sent only once initialize has been answered. It has no id, so no response is awaited and the
  // resume request follows directly.
  if (base::Error err = in(Message(std::nullopt, "initialized", [](base::JsonWriter&) {}))) {
    return base::Errorf("codex app-server initialized notification: {}", base::W(err));
  }
  std::string resume = Message(1, "thread/resume", [&](base::JsonWriter& w) {
    // An empty cwd leaves the key out altogether rather than sending an empty string.
    if (!cwd.empty()) {
      w.Key("cwd");
      w.String(cwd);
    }
    w.Key("threadId");
    w.String(thread_id);
  });
  if (base::Error err = in(resume)) {
    return base::Errorf("codex app-server thread/resume request: {}", base::W(err));
  }
  if (base::Error err = AwaitCodexAppServerResponse(dec, 1, "thread/resume")) return err;
  if (title.empty()) return {};
  std::string name = Message(2, "thread/name/set", [&](base::JsonWriter& w) {
    w.Key("name");
    w.String(title);
    w.Key("threadId");
    w.String(thread_id);
  });
  if (base::Error err = in(name)) {
    return base::Errorf("codex app-server thread/name/set request: {}", base::W(err));
  }
  return AwaitCodexAppServerResponse(dec, 2, "thread/name/set");
}

// ---- Child process -------------------------------------------------------------------------

std::vector<std::string> EnvWithValue(const std::vector<std::string>& env, std::string_view name,
                                      std::string_view value) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    // The name ends at the first equals sign, so B=CODEX_HOME=z is named B and stays. An entry
    // without an equals sign has no name to compare and is kept as well.
    if (eq != std::string::npos && base::EqualFold(std::string_view(entry).substr(0, eq), name)) {
      continue;
    }
    out.push_back(entry);
  }
  out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

base::Error RegisterCodexAppServerThread(const base::Context& ctx, const std::string& executable,
                                         const std::string& codex_home,
                                         const std::string& thread_id, const std::string& cwd,
                                         const std::string& title) {
  std::vector<std::string> parent_env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) parent_env.emplace_back(*e);
  std::vector<std::string> env = EnvWithValue(parent_env, "CODEX_HOME", codex_home);
  auto in = platform::MakePipe();
  if (!in) return base::Errorf("codex app-server stdin: {}", base::W(in.error()));
  auto out = platform::MakePipe();
  if (!out) return base::Errorf("codex app-server stdout: {}", base::W(out.error()));
  // Checked just before the start, so that no child is launched for a registration whose time has
  // already run out.
  if (ctx.Done()) return base::Errorf("start codex app-server: {}", base::W(ctx.Err()));
  auto child = platform::StartChild(executable, {executable, "app-server"}, env, in->Read.get(),
                                    out->Write.get(), -1);
  if (!child) return base::Errorf("start codex app-server: {}", base::W(child.error()));
  // The child holds its own copies; ours would keep its output open after it died.
  in->Read.Reset();
  out->Write.Reset();
  // The deadline kills the child's whole group, which ends every read and write below.
  base::DoneCallback kill_on_done = ctx.OnDone([&c = *child] { c.KillGroup(); });

  // The reader and writer capture bare descriptor numbers, so the pipe objects must stay open
  // until the exchange has returned.
  int out_fd = out->Read.get();
  AppServerReader reader = [out_fd](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t got = ::read(out_fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A read interrupted by a signal is retried; it is neither the end of the output nor a
      // failure.
      if (errno != EINTR) return std::unexpected(base::SysError(errno));
    }
  };
  int in_fd = in->Write.get();
  AppServerWriter writer = [in_fd](std::string_view data) {
    return platform::WritePipe(in_fd, data);
  };
  base::Error exchange = ResumeCodexAppServerThread(reader, writer, thread_id, cwd, title);
  // Closing our write end gives the child its end of input, on which a well-behaved server exits.
  // It must precede Wait, which could otherwise block until the deadline kills the group.
  in->Write.Reset();
  auto exit = child->Wait();
  kill_on_done.Reset();
  // The exchange error comes first because it names the step that failed. A clean exit then counts
  // as success even if the deadline has passed meanwhile, and a context error is preferred over
  // the exit status that the kill itself produced.
  if (exchange) return exchange;
  if (exit && exit->Success()) return {};
  if (ctx.Done()) return ctx.Err();
  if (!exit) return base::Errorf("codex app-server exit: {}", base::W(exit.error()));
  return base::Errorf("codex app-server exit: {}", base::W(base::NewError(exit->Text())));
}

// ---- Adapter ---------------------------------------------------------------------------------

void Adapter::BestEffortRegisterAppThread(const std::string& session_id, const std::string& cwd,
                                          const std::string& title, bool also_cli) {
  if (session_id.empty() || HomeDir.empty() || !FindAppServerExecutables ||
      !RegisterAppServerThread) {
    return;
  }
  base::Clock& clock = SessionClock != nullptr ? *SessionClock : base::RealClock();
  // The clock starts before the search for executables, so time spent searching also counts
  // against the deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), clock, kAppServerDeadline);
  std::vector<std::string> candidates = FindAppServerExecutables(HomeDir);
  if (also_cli && FindCLIAppServerExecutables) {
    for (std::string& c : FindCLIAppServerExecutables(HomeDir)) candidates.push_back(std::move(c));
  }
  for (const std::string& exe : candidates) {
    if (ctx.Done()) break;
    // An empty error means success, so the loop stops at the first executable that accepts the
    // thread; a failure moves on to the next one.
    if (!RegisterAppServerThread(ctx, exe, CodexDir(), session_id, cwd, title)) break;
  }
  cancel();
}

}  // namespace torvelin::adapter::codex
